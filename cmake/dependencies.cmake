# Every dependency comes from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(X11 REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# WebKit's flags carry gmodule's -Wl,--export-dynamic, meant for programs
# whose GtkBuilder files name signal handlers in the program itself. We have
# none, and it put every symbol of ours in the program's dynamic table: some
# 7,000 names (1.5 MiB of tables read at start) that every library's symbol
# look-up searched first. A test that needs its symbols seen by the libraries
# asks for it itself (ENABLE_EXPORTS).
get_target_property(veltrix_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(veltrix_webkit_link_options)
  list(REMOVE_ITEM veltrix_webkit_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${veltrix_webkit_link_options}")
endif()
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(ENCHANT REQUIRED IMPORTED_TARGET enchant-2)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
set(VELTRIX_WEBKIT_VERSION "${WEBKIT_VERSION}")

# llhttp ships as C sources in node-llhttp; we build them as a static library.
find_path(LLHTTP_INCLUDE_DIR llhttp.h
  PATHS /usr/share/include/llhttp /usr/include/llhttp NO_DEFAULT_PATH REQUIRED)
find_path(LLHTTP_SOURCE_DIR llhttp.c
  PATHS /usr/share/llhttp/src /usr/share/llhttp NO_DEFAULT_PATH REQUIRED)
add_library(llhttp_static STATIC
  ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c ${LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(llhttp_static PUBLIC ${LLHTTP_INCLUDE_DIR})
set_target_properties(llhttp_static PROPERTIES POSITION_INDEPENDENT_CODE ON)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)
