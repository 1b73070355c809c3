# JSON reader: whatever parses must come back unchanged through every writer.
quorvel_fuzz_target(fuzz_json_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  LIBS quorvel_platform
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/moonraker)
