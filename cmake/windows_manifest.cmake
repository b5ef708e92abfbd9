# The application manifest of the Windows programs (cmake/windows/program.manifest): long paths
# and the supported versions of Windows.
#
#   zt_embed_windows_manifests()
#       Called once at the end of the top-level CMakeLists.txt: embeds the manifest (through
#       windres) in every program that the project's own directories define, the test programs
#       too, and, with the tests, registers the check that each program carries it.

set(ZT_WINDOWS_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest)
set(_ZT_WINDOWS_MANIFEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# The executables defined in `dir` and the directories below it that belong to the project.
function(_zt_project_executables dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE inside)
    if(inside)
      _zt_project_executables(${sub} below)
      list(APPEND found ${below})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zt_embed_windows_manifests)
  if(NOT WIN32)
    return()
  endif()
  set(rc ${PROJECT_BINARY_DIR}/zt_program_manifest.rc)
  configure_file(${_ZT_WINDOWS_MANIFEST_DIR}/windows/program.rc.in ${rc} @ONLY)
  _zt_project_executables(${PROJECT_SOURCE_DIR} programs)
  set(files "")
  foreach(t IN LISTS programs)
    target_sources(${t} PRIVATE ${rc})
    # windres reports no dependencies: a changed manifest is compiled again all the same.
    set_property(SOURCE ${rc} TARGET_DIRECTORY ${t} APPEND PROPERTY OBJECT_DEPENDS ${ZT_WINDOWS_MANIFEST})
    list(APPEND files "$<TARGET_FILE:${t}>")
  endforeach()
  if(ZT_BUILD_TESTS)
    find_program(ZT_OBJCOPY NAMES ${ZT_MINGW_TRIPLE}-objcopy x86_64-w64-mingw32-objcopy REQUIRED)
    add_test(NAME windows_program_manifests
      COMMAND ${CMAKE_COMMAND} "-DFILES=${files}" -DMANIFEST=${ZT_WINDOWS_MANIFEST}
        -DOBJCOPY=${ZT_OBJCOPY} -DWORK_DIR=${PROJECT_BINARY_DIR}/manifest-check
        -P ${_ZT_WINDOWS_MANIFEST_DIR}/windows_manifest_check.cmake)
  endif()
endfunction()
