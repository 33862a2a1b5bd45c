# Public headers of a folder: linked into an include folder of their own, so
# that another folder reaches only these, as "FOLDER/HEADER.h", and an
# include of any other header of the folder fails to compile.
#   tessaril_public_headers(TARGET SCOPE PREFIX FROM HEADER...): HEADER of the
#   folder FROM (relative to the current source folder) as "PREFIX/HEADER".
function(tessaril_public_headers target scope prefix from)
  set(root ${CMAKE_BINARY_DIR}/public/${target})
  file(REMOVE_RECURSE ${root})
  if(prefix)
    set(into ${root}/${prefix})
  else()
    set(into ${root})
  endif()
  file(MAKE_DIRECTORY ${into})
  foreach(header ${ARGN})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${from}/${header} ${into}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# A folder of the plug-in as a static library. Its files include one
# another by their bare names; its symbols stay inside whatever links it.
#   tessaril_folder_library(NAME FOLDER SOURCES ... PUBLIC_HEADERS ...)
function(tessaril_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_HEADERS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  tessaril_public_headers(${name} PUBLIC ${folder} . ${ARG_PUBLIC_HEADERS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
