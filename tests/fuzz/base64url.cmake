# base64url decoder: never crashes, and what it accepts is canonical.
quorvel_fuzz_target(fuzz_base64url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64url.cpp
  LIBS quorvel_platform
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/base64url)
