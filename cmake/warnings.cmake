# Warnings are errors in our own code; third-party headers come in as system includes.
set(KX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wnull-dereference -Werror)

function(kx_warnings target)
  target_compile_options(${target} PRIVATE ${KX_WARNINGS})
endfunction()
