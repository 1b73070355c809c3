# Platform tokens (grants and binding tickets) from local clients never crash the agent.
quorvel_fuzz_target(fuzz_platform_token
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_token.cpp
  LIBS quorvel_security
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/platform_token)
