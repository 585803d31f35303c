# Values fixed when the programs are built. Tests and packagers override them
# with -D<NAME>=value; they reach the code through one generated header,
# "common/build_settings.hpp".
set(TAMBERLODE_VERSION "0.17.0" CACHE STRING "Version of the control panel")
set(TAMBERLODE_COMMIT "" CACHE STRING "Commit the control panel was built from")
set(QUILLOVEN_VERSION "0.1.0" CACHE STRING "Version of the terminal program")
set(TL_PHP_TAP "tamberlode/php" CACHE STRING "Homebrew tap supplying the PHP formulae (owner/php)")
set(TL_MARIADB_ROOT_PASSWORD "" CACHE STRING "Password of MariaDB's root account used by the launchers and tools")
set(TL_ROOTS_BUNDLE_URL "https://curl.se/ca/cacert.pem" CACHE STRING "Source of the public root certificates")
set(TL_UPDATE_SERVICE_URL "https://updates.tamberlode.invalid" CACHE STRING "Base address of the update service")
set(TL_RELEASE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key that signs release packages, standard base64 (44 characters)")
set(TL_ASSET_PLATFORM "linux-x64" CACHE STRING "Platform suffix of downloaded release assets")

# The source revision, recorded at configure time when the tree is a checkout.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                OUTPUT_VARIABLE TL_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/common/build_settings.hpp" @ONLY)
