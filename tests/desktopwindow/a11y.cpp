// Kept apart from the tests: the accessibility library brings GLib's and
// D-Bus's headers with it.
#include "a11y.hpp"

#include <atspi/atspi.h>

namespace desktopwindow {
namespace {

// Frees what the library hands out and drops its errors: a node that ends
// while it is read just adds nothing.
std::string NameOf(AtspiAccessible* node) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(node, &error);
    g_clear_error(&error);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

AtspiRole RoleOf(AtspiAccessible* node) {
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(node, &error);
    g_clear_error(&error);
    return role;
}

template <typename Visit>
void EachChild(AtspiAccessible* node, Visit visit) {
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        visit(child);
        g_object_unref(child);
    }
}

void CollectLabels(AtspiAccessible* node, int depth, std::vector<std::string>& labels) {
    if (depth > 12) return;
    EachChild(node, [&](AtspiAccessible* child) {
        if (RoleOf(child) == ATSPI_ROLE_LABEL) labels.push_back(NameOf(child));
        CollectLabels(child, depth + 1, labels);
    });
}

}  // namespace

std::vector<std::string> WindowLabels(const std::string& title) {
    std::vector<std::string> labels;
    atspi_init();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return labels;
    EachChild(desktop, [&](AtspiAccessible* application) {
        EachChild(application, [&](AtspiAccessible* window) {
            // A message box is named after its kind ("Question"); its title
            // is the first label in it.
            std::vector<std::string> said;
            CollectLabels(window, 0, said);
            bool titled = NameOf(window) == title || (!said.empty() && said.front() == title);
            if (titled) labels.insert(labels.end(), said.begin(), said.end());
        });
    });
    g_object_unref(desktop);
    return labels;
}

}  // namespace desktopwindow
