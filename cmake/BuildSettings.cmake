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

# Outside services the installers fetch from (tests point them at loopback).
set(TL_GITHUB_API_URL "https://api.github.com" CACHE STRING "The code host's REST API")
set(TL_GITHUB_RAW_URL "https://raw.githubusercontent.com" CACHE STRING "The code host's raw-file service")
set(TL_MAILPIT_OWNER "axllent" CACHE STRING "Owner of the mailpit release repository")
set(TL_QUILLOVEN_REPOSITORY "tamberlode/quilloven" CACHE STRING "Release repository of the terminal program")
set(TL_COMPOSER_URL "https://getcomposer.org" CACHE STRING "Composer download site")
set(TL_PHPMYADMIN_WEB_URL "https://www.phpmyadmin.net" CACHE STRING "phpMyAdmin web site (version feed)")
set(TL_PHPMYADMIN_DOWNLOAD_URL "https://files.phpmyadmin.net" CACHE STRING "phpMyAdmin download site")
set(TL_WORDPRESS_URL "https://wordpress.org" CACHE STRING "WordPress web site")
set(TL_WORDPRESS_API_URL "https://api.wordpress.org" CACHE STRING "WordPress release-check API")
set(TL_PACKAGIST_URL "https://repo.packagist.org" CACHE STRING "Packagist package metadata")
set(TL_MARIADB_API_URL "https://downloads.mariadb.org" CACHE STRING "MariaDB downloads REST API")
set(TL_NODE_DIST_URL "https://nodejs.org/dist" CACHE STRING "Node.js release index and archives")
set(TL_NODE_SCHEDULE_URL "https://raw.githubusercontent.com/nodejs/Release/main/schedule.json" CACHE STRING "Node.js release schedule")
set(TL_XDEBUG_URL "https://xdebug.org" CACHE STRING "Xdebug download site")
set(TL_COMPONENT_OS "linux" CACHE STRING "Operating-system word of component release assets")
set(TL_COMPONENT_ARCH "amd64" CACHE STRING "Processor word of component release assets")

# The source revision, recorded at configure time when the tree is a checkout.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                OUTPUT_VARIABLE TL_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/common/build_settings.hpp" @ONLY)
