// SPDX-License-Identifier: GPL-2.0-or-later
// The program as a user runs it, with drive N: on an NTFS image whose writes and barriers are
// recorded (see RecordingDevice.h), for the power-loss tests.
//   usage: ombrix_recorded [--journal] LOG IMAGE[@OFFSET] FAIL_BARRIER GROUP [ARGUMENTS...]
// --journal: commits are journaled in $OMBRIX_PREFIX/journal, and the journal's writes recorded in
// the same log. OFFSET: where the volume begins in IMAGE (a partition of a disk image), in bytes.
// FAIL_BARRIER: the number of the barrier that fails, 0 for none. GROUP: FILES or FILES:BYTES, the
// files and the bytes copied that one commit may hold, 0 for the program's own bound.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RecordingDevice.h"
#include "cmd/ombrix_cmd.h"
#include "platform/Platform.h"
#include "platform/dos/Dos.h"
#include "platform/dos/DosTestHelper.h"
#include "platform/dos/volumes/ntfs/NtfsVolume.h"

int main(int argc, char** argv) {
    const bool journaled = argc > 1 && std::string(argv[1]) == "--journal";
    if (journaled) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s [--journal] LOG IMAGE[@OFFSET] FAIL_BARRIER GROUP [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const int log = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        std::perror(argv[1]);
        return 2;
    }
    std::string image = argv[2];
    std::int64_t offset = 0;
    if (const std::size_t at = image.rfind('@'); at != std::string::npos) {
        offset = std::atoll(image.c_str() + at + 1);
        image.resize(at);
    }
    const int failBarrier = std::atoi(argv[3]);
    dos::CommitGroup group;
    char* bytes = nullptr;
    if (const long files = std::strtol(argv[4], &bytes, 10); files > 0) group.files = static_cast<std::size_t>(files);
    if (*bytes == ':' && std::atoll(bytes + 1) > 0) group.bytes = std::atoll(bytes + 1);
    std::vector<char*> arguments{argv[0]};
    for (int i = 5; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    plat::InitProcess(static_cast<int>(arguments.size() - 1), arguments.data());
    dos::JournalOpener journal;
    if (const char* prefix = std::getenv("OMBRIX_PREFIX"); journaled && prefix != nullptr) {
        journal = [directory = std::string(prefix) + "/journal", log](const std::string& name) -> std::unique_ptr<dos::JournalFile> {
            return std::make_unique<ombrix_test::RecordingJournal>(dos::OpenHostJournal(directory, name), log);
        };
    }
    dos::MountVolume('N', dos::MakeNtfsVolume(image, [image, offset, log, failBarrier](std::string&) -> std::unique_ptr<dos::BlockDevice> {
        auto device = dos::OpenBlockDevice(image, offset);
        if (device == nullptr) return nullptr;
        return std::make_unique<ombrix_test::RecordingDevice>(std::move(device), log, failBarrier);
    }, group, journal, dos::TrimWanted()));
    ombrix::Main();
    plat::ExitProcess(0);
}
