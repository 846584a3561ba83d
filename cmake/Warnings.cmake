# Warnings for our own targets only: third-party headers come in as SYSTEM includes.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(SHARE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SHARE_TSAN)
  if(SHARE_SANITIZE)
    message(FATAL_ERROR "SHARE_TSAN and SHARE_SANITIZE cannot be combined")
  endif()
  # Races between the I/O threads, the request workers and the callers of Close.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(SHARE_FUZZ)
  # Every library gets the fuzzer's coverage instrumentation, so the fuzz targets explore the
  # real decoders rather than only their own file.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SHARE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 shows std::expected only to compilers that announce C++20 concepts in full;
  # clang 16 implements what it needs but still announces the older value.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
