# Configuration archives downloaded from the cloud never crash the agent, and
# what the strict ZIP reader accepts keeps its promises.
quorvel_fuzz_target(fuzz_zip_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
  LIBS quorvel_management
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/zip_reader)
# An archive declaring more than the restore route decompresses (16 MiB of
# zeros in 16 KiB): the target must not ask the reader for it either.
add_test(NAME fuzz_zip_reader_expansion_bound
  COMMAND fuzz_zip_reader -malloc_limit_mb=11 ${CMAKE_CURRENT_LIST_DIR}/regressions/zip_reader/expands-beyond-limit.zip)
set_tests_properties(fuzz_zip_reader_expansion_bound PROPERTIES LABELS fuzz)
