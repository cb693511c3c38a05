#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"

#include <algorithm>
#include <initializer_list>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"

namespace {

using Names = std::vector<std::string>;

}  // namespace

#define DUVAZ_RECORDED_INFO(Qualified, Text, ...)          \
    const OperationClassInfo& Qualified::Info() {          \
        static const Names* names = __VA_ARGS__;           \
        static const OperationClassInfo info{Text, names}; \
        return info;                                       \
    }                                                      \
    InstallerStatus Qualified::RefuseAttribute(const char* name) { return MakeUnrecognizedAttributeStatus(name); }

#define DUVAZ_NAMES(...) \
    new Names { __VA_ARGS__ }

