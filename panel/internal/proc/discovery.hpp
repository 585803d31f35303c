// Making installed PHP and Python builds look like the control panel's own
// version folders.
//
// For each PHP branch X.Y found, <PHP root>/X.Y gets links sbin/php-fpm and
// bin/php to the build, an ext folder of links to every extension file of
// that branch, and a php.ini of its own with the extension list block. For
// each Python branch, <Python root>/X.Y/bin/python3 links to the interpreter.
//
// Sources, in order of precedence: the Homebrew prefixes (opt/php, opt/php@X.Y,
// opt/python@X.Y, pecl folders and single-extension kegs such as xdebug@8.4),
// then the distribution's PHP packages (/usr/bin/phpX.Y, /usr/sbin/php-fpmX.Y,
// php-configX.Y and phpizeX.Y, and their API extension folder), which are
// linked the same way for every branch Homebrew does not offer; likewise the
// distribution's Python interpreters (/usr/bin/python3.X).
//
// Every run brings the links in line with what is installed now and touches
// nothing when nothing changed. Nothing is ever deleted but stale links in ext.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlode::proc {

// Where the distribution's PHP packages live.
struct DistributionPHP {
    std::string bin_folder = "/usr/bin";    // phpX.Y, php-configX.Y, phpizeX.Y, python3.X
    std::string sbin_folder = "/usr/sbin";  // php-fpmX.Y
    // <X.Y>/fpm/conf.d (what the distribution enables for FPM) and
    // <X.Y>/mods-available (each module's "; priority=NN" load rank).
    std::string config_root = "/etc/php";
};

struct DiscoveryOptions {
    std::vector<std::string> prefixes;  // Homebrew prefixes, first wins
    std::string php_root;
    std::string python_root;
    std::optional<DistributionPHP> distribution;  // nothing: Homebrew only
};

// Links what HomebrewPrefixes() and the distribution offer into PHPRoot() and
// PythonRoot(). Never fails: every error is skipped.
void DetectSystemPHP();
void DetectSystemPHP(const DiscoveryOptions& options);

// {"PHPRC=<php.ini of the version>", "PHP_INI_SCAN_DIR="} for PHP command-line
// runs; empty when the version does not resolve under PHPRoot() or has no
// php.ini.
std::vector<std::string> PHPCLIEnv(std::string_view version);

}  // namespace tamberlode::proc
