#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

namespace tamberlode::manifest {
namespace {

TEST(StoragePlaceholder, Builds) { SUCCEED(); }

}  // namespace
}  // namespace tamberlode::manifest
