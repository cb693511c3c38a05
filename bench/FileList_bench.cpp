// Reading an installer file list of 10,000 entries (a condition with else, a repack target with one
// repack, a delete) into operations, against expat's bare parse of the same bytes with empty
// handlers in this program, and against xmlwf (Debian's expat package) checking the same file as a
// program of its own.
#include <expat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "SideBySide.h"

extern char** environ;

namespace {

constexpr int kEntries = 10000;

std::string MakeList() {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install>\n";
    for (int i = 0; i < kEntries; ++i) {
        const std::string n = std::to_string(i);
        text += "  <if true_condition=\"Cond" + std::to_string(i % 3) + "\" or_true_condition1=\"Other\">\n";
        text += "    <repack_into type=\"kvr\" container=\"Data\\Archive" + std::to_string(i % 16) +
                ".kvr\" conflict=\"replace\">\n";
        text += "      <repack type=\"raw\" from=\"Source\\file" + n + ".dat\" to=\"Data\\file" + n + ".dat\" size=\"" +
                n + "\"/>\n";
        text += "    </repack_into>\n";
        text += "    <else><delete type=\"file\" path=\"Old\\file" + n + ".dat\" optional=\"1\"/></else>\n";
        text += "  </if>\n";
    }
    text += "</install>\n";
    return text;
}

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/filelist-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        folder = pattern;
        path = folder + "/InstallerFileList.xml";
        text = MakeList();
        std::ofstream(path, std::ios::binary) << text;
        Conditions::SetCondition("Cond1", true);
    }
    ~Fixture() {
        std::remove(path.c_str());
        rmdir(folder.c_str());
        Conditions::ClearAll();
    }
    std::string folder;
    std::string path;
    std::string text;
};

double Ours(const Fixture& fixture) {
    FileOperationList list;
    const double seconds = bench::Seconds([&] {
        if (FileListParser::LoadFromPath(fixture.path, list).code != kInstallerSuccess || list.IsEmpty()) {
            std::fprintf(stderr, "the file list did not load\n");
            std::exit(1);
        }
    });
    return seconds;
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

// The file read in the same chunks as ours and parsed with handlers that do nothing.
double BareExpat(const Fixture& fixture) {
    return bench::Seconds([&] {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, NoStart, NoEnd);
        XML_SetCharacterDataHandler(parser, NoText);
        FILE* file = std::fopen(fixture.path.c_str(), "rb");
        bool ok = file != nullptr;
        while (ok) {
            void* buffer = XML_GetBuffer(parser, 131072);
            const size_t read = std::fread(buffer, 1, 131072, file);
            const bool final = read < 131072;
            ok = XML_ParseBuffer(parser, static_cast<int>(read), final) == XML_STATUS_OK;
            if (final) {
                break;
            }
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        XML_ParserFree(parser);
        if (!ok) {
            std::fprintf(stderr, "expat refused the file list\n");
            std::exit(1);
        }
    });
}

double Xmlwf(const Fixture& fixture) {
    char program[] = "xmlwf";
    std::string path = fixture.path;
    char* argv[] = {program, path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double seconds = bench::Seconds([&] {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xmlwf", &actions, nullptr, argv, environ) != 0) {
            std::perror("xmlwf (Debian's expat package)");
            std::exit(1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "xmlwf failed\n");
            std::exit(1);
        }
    });
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

void BM_FileListAgainstBareExpat(benchmark::State& state) {
    Fixture fixture;
    bench::RunSideBySide(
        state, "10,000-entry installer file list loaded", "expat, empty handlers, same program", bench::Rounds(15),
        [&] { return Ours(fixture); }, [&] { return BareExpat(fixture); }, static_cast<double>(fixture.text.size()));
}
BENCHMARK(BM_FileListAgainstBareExpat)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

void BM_FileListAgainstXmlwf(benchmark::State& state) {
    Fixture fixture;
    bench::RunSideBySide(
        state, "10,000-entry installer file list loaded", "xmlwf (expat)", bench::Rounds(15),
        [&] { return Ours(fixture); }, [&] { return Xmlwf(fixture); }, static_cast<double>(fixture.text.size()));
}
BENCHMARK(BM_FileListAgainstXmlwf)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
