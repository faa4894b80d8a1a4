#include "FsUtil.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

std::list<std::string> FsUtil::listDir(const std::string& path) {
    std::list<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_type == DT_REG)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string FsUtil::readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
