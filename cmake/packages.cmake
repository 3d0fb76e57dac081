# The pkg-config packages of the whole tree, each looked up once, here, into a
# global imported target named as pkg-config names the package
# (PkgConfig::libavcodec), which the folders link. A look-up with an imported
# target runs pkg-config about twenty times and a find_library per library:
# when each folder looked up its own (36 look-ups, libcurl six times,
# libavcodec eight), a fresh configure ran pkg-config 713 times and took 16 to
# 22 s on six cores of a busy machine; now 382 times and 11 to 13.5 s. CI
# configures three trees at its start, before anything else can run.
foreach(package IN ITEMS
    fftw3f json-c libavcodec libavformat libavutil libcjson libcrypto libcurl libisal libmosquitto
    libpng libswscale libturbojpeg libxml-2.0 opencv4 pugixml spandsp zbar zlib)
  pkg_check_modules(${package} REQUIRED IMPORTED_TARGET GLOBAL ${package})
endforeach()
