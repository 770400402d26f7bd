# Warnings and the language standard for the project's own targets.
#
# zv_warnings is an interface target: a target that links it privately is
# compiled as C++20 with the project's warnings, and nothing of it reaches a
# target outside the project. Libraries that are installed also carry
# cxx_std_20 themselves, since zv_warnings is not part of the package.
#
# zv_link_warnings_everywhere() links it to every target defined in this
# project, directory by directory, so a new test or tool gets the warnings
# without a line of its own. It runs deferred, at the end of the project's
# top-level directory, so that it also sees targets added by deferred
# includes (the Windows memo benchmark).

option(ZV_WARNINGS_AS_ERRORS "Treat the project's compiler warnings as errors" OFF)

add_library(zv_warnings INTERFACE)
target_compile_features(zv_warnings INTERFACE cxx_std_20)
if(MSVC)
  target_compile_options(zv_warnings INTERFACE /W4 $<$<BOOL:${ZV_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(zv_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra>
    $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${ZV_WARNINGS_AS_ERRORS}>>:-Werror>)
endif()

function(zv_link_warnings_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # Its own link list only, as a private link does for compiling; unlike
      # target_link_libraries on a static library, this leaves nothing of
      # zv_warnings in what the target exports.
      set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES zv_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zv_link_warnings_in(${subdir})
  endforeach()
endfunction()

# Call from the top-level directory: links zv_warnings to every target of the
# project once that directory (and every deferred call before this one) is
# done. The path is written into the deferred call now.
function(zv_link_warnings_everywhere)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_CURRENT_SOURCE_DIR}\" CALL zv_link_warnings_in \"${CMAKE_CURRENT_SOURCE_DIR}\")")
endfunction()
