// Category labels and the configured folder names they are filed into.
#include <array>
#include <utility>

#include "worker/worker.hpp"

namespace quillet::worker {

namespace {

// Each category's label (as the classifier names it) and its configured name.
std::array<std::pair<std::string_view, const std::string*>, 7> categories(const config::FolderConfig& f) {
    return {{{"Important", &f.Important},
             {"eCommerce", &f.Ecommerce},
             {"Notifications", &f.Notifications},
             {"Finance", &f.Finance},
             {"Social", &f.Social},
             {"Other", &f.Other},
             {"Spam", &f.Spam}}};
}

}  // namespace

std::vector<std::string> CategoryFolders::foldersList() const {
    const config::FolderConfig& f = names_;
    return {f.Important, f.Ecommerce, f.Notifications, f.Finance, f.Social, f.Other, f.Spam};
}

std::string CategoryFolders::folderForLabel(std::string_view label) const {
    for (const auto& [l, folder] : categories(names_)) {
        // An empty configured name would name no folder: the label then.
        if (l == label) return folder->empty() ? std::string(label) : *folder;
    }
    return std::string(label);
}

std::string CategoryFolders::folderForRule(std::string_view stored) const {
    for (const auto& [l, folder] : categories(names_)) {
        if (*folder == stored) return std::string(stored);
    }
    return folderForLabel(stored);
}

std::string CategoryFolders::categoryOf(std::string_view folder) const {
    for (const auto& [l, name] : categories(names_)) {
        if (*name == folder) return std::string(l);
    }
    return std::string(folder);
}

}  // namespace quillet::worker
