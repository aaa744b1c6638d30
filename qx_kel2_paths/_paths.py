# Written by cmake --install.
LIBDIR = "/tmp/pfx/lib"
