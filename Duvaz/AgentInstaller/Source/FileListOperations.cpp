/*
 * Gives Repack its static functions: Info(), which hands out the class name with the accepted
 * attribute names, and RefuseAttribute(), which turns a name into the unrecognized-attribute
 * status. RepackNames builds the numbered names in loops, and the macro ties the finished list to
 * the class.
 */
#include "Duvaz/AgentInstaller/Source/FileListOperations.h"

#include <algorithm>
#include <initializer_list>

#include "Duvaz/AgentInstaller/Source/AttributeParser.h"

namespace {

using Names = std::vector<std::string>;

// "repack": its inputs 0 to 7 each with channels 0 to 7, and an MD5 for each input.
Names RepackNames() {
    Names names = {"type", "from", "input0", "input1"};
    // Adds 64 names, input by input, from "input0_channel0" to "input7_channel7".
    for (int input = 0; input < 8; ++input) {
        for (int channel = 0; channel < 8; ++channel) {
            names.push_back("input" + std::to_string(input) + "_channel" + std::to_string(channel));
        }
    }
    names.push_back("md5");
    for (int input = 0; input < 8; ++input) {
        names.push_back("md5_input" + std::to_string(input));
    }
    for (const char* name : {"to", "size", "options"}) {
        names.push_back(name);
    }
    return names;
}

}  // namespace

// Info() builds its statics on the first call, and the name list is never deleted: each
// RecordedOperation keeps a reference to the info, so both must outlive the operations.
#define DUVAZ_RECORDED_INFO(Qualified, Text, ...)          \
    const OperationClassInfo& Qualified::Info() {          \
        static const Names* names = __VA_ARGS__;           \
        static const OperationClassInfo info{Text, names}; \
        return info;                                       \
    }                                                      \
    InstallerStatus Qualified::RefuseAttribute(const char* name) { return MakeUnrecognizedAttributeStatus(name); }

#define DUVAZ_NAMES(...) \
    new Names { __VA_ARGS__ }

DUVAZ_RECORDED_INFO(Repack, "Repack", new Names(RepackNames()))
