# Configuration archives downloaded from the cloud never crash the agent, and
# what the strict ZIP reader accepts keeps its promises.
quorvel_fuzz_target(fuzz_zip_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
  LIBS quorvel_management
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/zip_reader)
