"""Reading the printer state messages the relay double received."""

AFTER_WELCOME = ["capabilities.snapshot", "printer.console.snapshot", "printer.state.snapshot"]
STATE_TYPES = ("printer.state.snapshot", "printer.state.delta")


def messages(connection, since=0, types=None):
    """The JSON messages on `connection` from index `since`, of `types` when given."""
    found = [m for m in list(connection.received)[since:] if isinstance(m, dict)]
    return [m for m in found if types is None or m.get("type") in types]


def wait_state(relay, connection, predicate, since=0, timeout=30.0, what="a state message"):
    """The first state message on `connection` after index `since` that `predicate` accepts."""
    def found():
        return next((m for m in messages(connection, since, STATE_TYPES) if predicate(m)), None)
    return relay.wait_for(found, timeout, what)


def field(message, name, key):
    """A status field of a state message; None when it is not there."""
    return (message["data"]["status"].get(name) or {}).get(key)
