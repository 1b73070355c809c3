# Moonraker messages through one kept reader and pooled arenas into the relay
# state, checked against the one-shot reader and the relay state's model.
# Each input runs a relay state and its model through many messages: fewer
# runs than the other targets keep it within seconds.
quorvel_fuzz_target(fuzz_relay_state_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_state_messages.cpp ${PROJECT_SOURCE_DIR}/tests/unit/relay/relay_model.cpp
  LIBS quorvel_relay
  RUNS 4000
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/relay_state_messages)
target_include_directories(fuzz_relay_state_messages PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/relay)
