# Builds the HTML documentation: stages docs/sphinx with the C reference generated from the
# command table (qx_gen_header --rst) and runs sphinx-build with warnings as errors.
# Inputs: SOURCE_DIR, OUT (a directory of the build tree), GEN_HEADER, SPHINX_BUILD.
cmake_minimum_required(VERSION 3.25)
if(NOT SPHINX_BUILD OR NOT EXISTS "${SPHINX_BUILD}")
  message("sphinx-build not found (scripts/install-deps.sh installs python3-sphinx)")
  cmake_language(EXIT 77)
endif()
set(src "${OUT}/src")
file(REMOVE_RECURSE "${src}")
file(COPY "${SOURCE_DIR}/docs/sphinx/" DESTINATION "${src}")
file(COPY "${SOURCE_DIR}/examples/python/" DESTINATION "${src}/_examples" PATTERN "__pycache__" EXCLUDE)
execute_process(COMMAND "${GEN_HEADER}" --rst OUTPUT_FILE "${src}/reference/c.rst" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qx_gen_header --rst failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "QX_SOURCE_DIR=${SOURCE_DIR}" PYTHONDONTWRITEBYTECODE=1
                        "${SPHINX_BUILD}" -W --keep-going -q -b html -d "${OUT}/doctrees" "${src}" "${OUT}/html"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sphinx-build failed (${rc}): the documentation has warnings or errors")
endif()
message("documentation: ${OUT}/html/index.html")
