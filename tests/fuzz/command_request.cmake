# Command requests from the cloud: what the executor sends Moonraker is the
# request's own command, allowed now, in its exact G-code shape.
quorvel_fuzz_target(fuzz_command_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_request.cpp
  LIBS quorvel_commands
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/command_request)
