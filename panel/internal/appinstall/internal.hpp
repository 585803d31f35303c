// Steps shared by the two installers.
#pragma once

#include <stop_token>
#include <string>

#include "appinstall/appinstall.hpp"

namespace tamberlode::appinstall {

// GET of a JSON document with the 20-second metadata client.
common::Result<std::string> fetchJSON(std::stop_token context, const std::string& url);
// Creates the project database (only when missing).
common::Status ensureDatabase(const Progress& progress, const Options& options);
common::Status installWordPress(const Progress& progress, const Options& options);
common::Status installLaravel(const Progress& progress, const Options& options);
// Refuses a scheme other than http or https and a host that could break
// out of a line or an address.
common::Status checkSiteAddress(const Options& options);
// Records an installed tool's version; a failure is only a warning line.
void recordInstalled(const Progress& progress, std::string_view component, std::string_view version);

}  // namespace tamberlode::appinstall
