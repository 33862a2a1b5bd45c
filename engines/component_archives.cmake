# Packs the two component archives that the components installer fetches
# and writes their SHA-256 digests beside the programs.
#   cmake -DDIST_DIR=... -DOUT_DIR=... -DDIGESTS=... -P component_archives.cmake
# Entries are relative to the folder they are unpacked into.
function(pack folder archive files)
  # Run from the folder so that the names in the archive are relative.
  execute_process(COMMAND ${CMAKE_COMMAND} -E chdir ${DIST_DIR}/${folder}
    ${CMAKE_COMMAND} -DOUT=${OUT_DIR}/${archive} "-DFILES=${files}" -P ${CMAKE_CURRENT_LIST_DIR}/component_zip.cmake
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot pack ${archive}")
  endif()
  file(SHA256 ${OUT_DIR}/${archive} digest)
  set(lines "${lines}${digest}  ${archive}\n" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${OUT_DIR})
set(lines "")
pack(tableau2 TableauHyper.zip "libtableauhyperapi.so;hyper/hyperd")
pack(Tableau TableauServer_x64.zip
  "hyper/libTableauCommon.so;hyper/libTableauHyperExtract.so;tde/libTableauCommon.so;tde/libTableauExtract.so")
file(WRITE ${DIGESTS}.new "${lines}")
file(RENAME ${DIGESTS}.new ${DIGESTS})
