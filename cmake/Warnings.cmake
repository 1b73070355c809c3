add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Boost.Asio coroutines under g++ 12 trip -Wmaybe-uninitialized false positives.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # g++ 12 optimised builds flag std::string concatenation with -Wrestrict,
  # a known false positive of that compiler (GCC bug 105329).
  add_compile_options(-Wno-restrict)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
