# Relay messages from the cloud: validation answers true or false, never crashes.
quorvel_fuzz_target(fuzz_relay_envelope
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_envelope.cpp
  LIBS quorvel_relay
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/relay_envelope)
