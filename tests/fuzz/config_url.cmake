# URL splitting, URL checks, port parsing and path normal form of the configuration.
if(TARGET quorvel_core)
  quorvel_fuzz_target(fuzz_config_url
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_url.cpp
    LIBS quorvel_core
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/config_url)
endif()
