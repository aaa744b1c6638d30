# Installs the Python package into the prefix's Python path, decided at install time so that
# `cmake --install --prefix P` and the Debian package (prefix /usr) both land where Debian's
# python3 looks: /usr/lib/python3/dist-packages, else P/lib/python3.X/dist-packages.
# Inputs: QX_SOURCE_DIR, QX_BINARY_DIR, QX_LIBDIR (relative), QX_PY_VERSION.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_dest "${_prefix}/lib/python3/dist-packages")
else()
  set(_dest "${_prefix}/lib/python${QX_PY_VERSION}/dist-packages")
endif()
file(INSTALL "${QX_SOURCE_DIR}/python/qx_kel2" DESTINATION "${_dest}"
     PATTERN "__pycache__" EXCLUDE)
# Where the library went: the package loads it from there when the loader does not know the prefix.
set(_paths "${QX_BINARY_DIR}/qx_kel2_paths/_paths.py")
file(WRITE "${_paths}" "# Written by cmake --install.\nLIBDIR = \"${_prefix}/${QX_LIBDIR}\"\n")
file(INSTALL "${_paths}" DESTINATION "${_dest}/qx_kel2")
