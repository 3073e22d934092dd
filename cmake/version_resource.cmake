# aktualizace_version_resource(TARGET DESCRIPTION): on Windows, the target's executable carries a
# version resource with that description, the product's name and the project's version.
set(AKTUALIZACE_PUBLISHER "Aktualizace developers" CACHE STRING
    "The maker named in the Windows executables' version resource")

function(aktualizace_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(VERSION_DESCRIPTION "${description}")
  set(VERSION_FILE_NAME "${output_name}.exe")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
