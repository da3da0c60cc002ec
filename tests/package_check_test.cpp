// check_package_digests against packages written by Python's zipfile and hashlib (independent
// of the code under test): digests in either alphabet, with or without padding, manifests with
// continued lines, and packages damaged in each way a check has to name.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace {

// Each line of the file named on the command line is one package to make: "OUT [OPTIONS]".
// OUT: a package of three files and a manifest whose later sections give each file's
// SHA-512, wrapped at 72 bytes a line as manifest writers do. --url writes the URL-safe
// alphabet, --no-padding drops the "=" signs, --no-digests lists none; --changed NAME stores
// other bytes than those digested, --flip NAME flips one byte of NAME's data inside the written
// archive; --extra NAME adds a file the manifest does not list, --gone NAME lists one the archive
// lacks; --signed adds the four signature files; --understate NAME writes 1000 as NAME's size
// in the central directory.
const char* const make_package_py = R"(
import argparse, base64, hashlib, shlex, struct, sys, zipfile
p = argparse.ArgumentParser()
p.add_argument('out')
p.add_argument('--url', action='store_true'); p.add_argument('--no-padding', action='store_true')
p.add_argument('--no-digests', action='store_true'); p.add_argument('--deflated', action='store_true')
p.add_argument('--changed'); p.add_argument('--flip'); p.add_argument('--extra'); p.add_argument('--gone')
p.add_argument('--signed', action='store_true'); p.add_argument('--understate')
def make(a):
  files = {'native/app.so': bytes((i * 7 + i // 251) % 256 for i in range(300000)),
           'native/bar-descriptor.xml': b'<qnx><id>org.example.paint</id></qnx>\n',
           'assets/icon.png': b'\x89PNG' + bytes(range(256)) * 4}
  def wrap(line):
      b = line.encode(); out = b[:72]; b = b[72:]
      while b:
          out += b'\r\n ' + b[:71]; b = b[71:]
      return out + b'\r\n'
  m = wrap('Manifest-Version: 1.0') + wrap('Package-Name: org.example.paint') + wrap('Package-Version: 1.0.0')
  listed = dict(files)
  if a.gone:
      listed[a.gone] = b'never packed'
  if not a.no_digests:
      for name, data in listed.items():
          d = hashlib.sha512(data).digest()
          s = (base64.urlsafe_b64encode(d) if a.url else base64.b64encode(d)).decode()
          if a.no_padding:
              s = s.rstrip('=')
          m += b'\r\n' + wrap('Archive-Asset-Name: ' + name) + wrap('Archive-Asset-SHA-512-Digest: ' + s)
  method = zipfile.ZIP_DEFLATED if a.deflated else zipfile.ZIP_STORED
  with zipfile.ZipFile(a.out, 'w', method) as z:
      z.writestr('META-INF/MANIFEST.MF', m)
      if a.signed:
          for n in ('AUTHOR.SF', 'AUTHOR.EC', 'RDK.SF', 'RDK.EC'):
              z.writestr('META-INF/' + n, 'signature')
      z.writestr('native/', '')
      for name, data in files.items():
          if name == a.changed:
              data = data[:100] + bytes([data[100] ^ 1]) + data[101:]
          z.writestr(name, data)
      if a.extra:
          z.writestr(a.extra, 'not in the manifest')
  if a.flip:
      b = bytearray(open(a.out, 'rb').read())
      with zipfile.ZipFile(a.out) as z:
          info = z.getinfo(a.flip)
      at = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra) + info.compress_size // 2
      b[at] ^= 0x10
      open(a.out, 'wb').write(bytes(b))
  if a.understate:
      b = bytearray(open(a.out, 'rb').read())
      at = struct.unpack_from('<I', b, b.rfind(b'PK\x05\x06') + 16)[0]
      while b[at:at + 4] == b'PK\x01\x02':
          n, e, c = struct.unpack_from('<HHH', b, at + 28)
          if b[at + 46:at + 46 + n] == a.understate.encode():
              struct.pack_into('<I', b, at + 24, 1000)
          at += 46 + n + e + c
      open(a.out, 'wb').write(bytes(b))
for line in open(sys.argv[1]):
    make(p.parse_args(shlex.split(line)))
)";

class PackageCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.create("vellant-package-check"));
        support::write_file(path("make_package.py"), make_package_py);
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    // Packages at names, made with options, in one run of the script.
    void packages(const std::vector<std::pair<std::string, std::string>>& wanted) {
        std::string list;
        for (const auto& w : wanted)
            list += "'" + path(w.first) + "' " + w.second + "\n";
        support::write_file(path("list"), list);
        const std::string command =
            "python3 '" + path("make_package.py") + "' '" + path("list") + "'";
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }

    support::TempDir dir_;
};

const char* outcome_name(PackageCheck::Outcome o) {
    switch (o) {
    case PackageCheck::CHECKED:
        return "checked";
    case PackageCheck::NOT_CHECKED:
        return "not checked";
    case PackageCheck::DAMAGED:
        return "damaged";
    case PackageCheck::UNREADABLE:
        return "unreadable";
    case PackageCheck::STOPPED:
        return "stopped";
    }
    return "?";
}

TEST_F(PackageCheckTest, NamesTheFileAtFaultOrPassesThePackage) {
    struct Case {
        const char* options;
        PackageCheck::Outcome want;
        const char* problem;
    };
    const Case cases[] = {
        {"", PackageCheck::CHECKED, ""},
        {"--no-padding", PackageCheck::CHECKED, ""},
        {"--url", PackageCheck::CHECKED, ""},
        {"--url --no-padding --deflated", PackageCheck::CHECKED, ""},
        {"--deflated --signed", PackageCheck::CHECKED, ""},
        {"--no-digests", PackageCheck::NOT_CHECKED, ""},
        {"--no-digests --extra native/more.so", PackageCheck::NOT_CHECKED, ""},
        {"--changed native/app.so", PackageCheck::DAMAGED,
         "damaged: native/app.so does not match the package's manifest"},
        {"--flip native/app.so", PackageCheck::DAMAGED,
         "damaged: native/app.so does not match the package's manifest"},
        {"--flip native/app.so --deflated", PackageCheck::DAMAGED,
         "damaged: native/app.so does not match the package's manifest"},
        {"--url --no-padding --changed assets/icon.png", PackageCheck::DAMAGED,
         "damaged: assets/icon.png does not match the package's manifest"},
        // A directory that understates a file's size: read no further than it says.
        {"--deflated --understate native/app.so", PackageCheck::DAMAGED,
         "damaged: native/app.so does not match the package's manifest"},
        {"--understate native/app.so", PackageCheck::DAMAGED,
         "damaged: native/app.so does not match the package's manifest"},
        {"--extra native/more.so", PackageCheck::DAMAGED,
         "damaged: native/more.so is not listed in the package's manifest"},
        // Files of META-INF/ other than those listed are the package's own papers.
        {"--extra META-INF/NOTES.TXT", PackageCheck::CHECKED, ""},
        {"--gone assets/gone.png", PackageCheck::DAMAGED,
         "damaged: assets/gone.png is missing from the package"},
    };
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const Case& c : cases)
        wanted.emplace_back("p" + std::to_string(wanted.size()) + ".bar", c.options);
    packages(wanted);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string file = path("p" + std::to_string(n++) + ".bar");
        PackageCheck check = check_package_digests(file);
        EXPECT_STREQ(outcome_name(check.outcome), outcome_name(c.want));
        EXPECT_EQ(check.problem, c.problem);
        PackageInfo info = read_package_info(file);
        EXPECT_TRUE(info.ok);
        EXPECT_EQ(info.lists_digests, c.want != PackageCheck::NOT_CHECKED);
        EXPECT_EQ(info.signed_by_author,
                  std::string(c.options).find("--signed") != std::string::npos);
    }
    EXPECT_EQ(check_package_digests(path("none.bar")).outcome, PackageCheck::UNREADABLE);
    support::write_file(path("text.bar"), "no archive");
    EXPECT_EQ(check_package_digests(path("text.bar")).outcome, PackageCheck::UNREADABLE);
}

TEST_F(PackageCheckTest, ReportsProgressAndStopsWhenAsked) {
    packages({{"p.bar", "--deflated"}});
    const std::string file = path("p.bar");
    uint64_t last = 0, total = 0;
    int calls = 0;
    CheckObserver observer;
    observer.progress = [&](uint64_t done, uint64_t of) {
        EXPECT_GE(done, last);
        last = done;
        total = of;
        calls++;
    };
    EXPECT_EQ(check_package_digests(file, observer).outcome, PackageCheck::CHECKED);
    EXPECT_GT(calls, 1);
    EXPECT_GT(total, 300000u);
    EXPECT_EQ(last, total);

    calls = 0;
    last = 0;
    observer.should_stop = [&] { return calls >= 1; };
    EXPECT_EQ(check_package_digests(file, observer).outcome, PackageCheck::STOPPED);
}

} // namespace
