#pragma once
// The relay wire protocol in one include: envelope, capabilities, console
// store, catalogs, Moonraker position checks and the Spoolman request.
#include "protocol/protocol_catalog.hpp"
#include "protocol/protocol_console.hpp"
#include "protocol/protocol_moonraker.hpp"
#include "protocol/protocol_spoolman.hpp"
#include "protocol/protocol_wire.hpp"
