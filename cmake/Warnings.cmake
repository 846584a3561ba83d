# Warnings for our own targets only: third-party headers come in as SYSTEM includes.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(SHARE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
