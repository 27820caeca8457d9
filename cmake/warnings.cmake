# Warnings applied to the project's own targets (not to generated libprotobuf classes).
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(VANTOR_WERROR)
  target_compile_options(vantor_warnings INTERFACE -Werror)
endif()

# GCC 12 reports null dereferences that cannot happen inside inlined Asio, coroutine frames and
# CLI11, and takes Asio's recycling coroutine-frame allocator for a mismatched new/delete. The
# warnings are issued after inlining, so system-header status does not silence them. Source
# properties come after every target-level option (vantor_warnings' included, whatever the link
# order), so these win; the warnings stay on for targets that do not use Asio.
function(vantor_allow_asio target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    get_target_property(sources ${target} SOURCES)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "-Wno-null-dereference;-Wno-mismatched-new-delete")
  endif()
endfunction()
