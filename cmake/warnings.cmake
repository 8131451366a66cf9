# Project-wide warning set; -Werror only where asked (CI and scripts/test).
function(iot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wformat=2 -Wcast-align)
  if(IOT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
