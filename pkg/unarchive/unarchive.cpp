#include "pkg/unarchive/unarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/dynlib/dynlib.h"
#include "pkg/fsutil/fsutil.h"

namespace zeltra::unarchive {

namespace {

// libarchive is opened on first use (pkg/dynlib), not linked: with the
// compression, XML and Unicode libraries it needs, loading it cost every
// start of a program that links this reader, whether or not the run ever
// opened an archive.
// clang-format off
#define ZELTRA_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_pathname) X(archive_entry_perm) \
  X(archive_entry_symlink) X(archive_error_string) X(archive_read_data_block) X(archive_read_free) \
  X(archive_read_new) X(archive_read_next_header) X(archive_read_open_fd) X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_gzip) X(archive_read_support_filter_none) X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_tar) X(archive_read_support_format_zip_seekable)
// clang-format on

struct ArchiveFunctions {
#define ZELTRA_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTRA_ARCHIVE_FUNCTIONS(ZELTRA_ARCHIVE_MEMBER)
#undef ZELTRA_ARCHIVE_MEMBER
};
ArchiveFunctions arc;  // valid once LoadArchive succeeded

// Opens libarchive, once per process; later calls give the first call's
// outcome. Errors: "archive reader: " and dynlib's reason.
Error LoadArchive() {
  static const Error err = []() -> Error {
    static dynlib::Library lib({"libarchive.so.13"});
    Error e = lib.Open();
#define ZELTRA_ARCHIVE_BIND(name) \
  if (!e) e = lib.Bind(#name, arc.name);
    ZELTRA_ARCHIVE_FUNCTIONS(ZELTRA_ARCHIVE_BIND)
#undef ZELTRA_ARCHIVE_BIND
    if (e) return Error::WithCauses("archive reader: " + e.Message(), {e});
    return {};
  }();
  return err;
}

// Blocks handed to the library per read of the file.
constexpr size_t kBlock = 64 * 1024;

Error LibraryError(struct archive* a) {
  const char* s = arc.archive_error_string(a);
  return Error::New(s ? s : "unknown archive error");
}

extractpolicy::Kind KindOf(struct archive_entry* e) {
  using extractpolicy::Kind;
  if (arc.archive_entry_hardlink(e) != nullptr) return Kind::HardLink;
  switch (arc.archive_entry_filetype(e)) {
    case AE_IFREG: return Kind::File;
    case AE_IFDIR: return Kind::Directory;
    case AE_IFLNK: return Kind::SymbolicLink;
    default: return Kind::Special;
  }
}

}  // namespace

struct Reader::Impl {
  // Set once libarchive is open.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a{nullptr, nullptr};
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::Open(int fd, Format format) {
  if (Error e = LoadArchive()) return e;
  auto impl = std::make_unique<Impl>();
  impl->a = {arc.archive_read_new(), arc.archive_read_free};
  struct archive* a = impl->a.get();
  if (a == nullptr) return Error::New("archive reader: out of memory");
  if (format == Format::Zip) {
    arc.archive_read_support_format_zip_seekable(a);
  } else {
    arc.archive_read_support_format_tar(a);
    arc.archive_read_support_format_gnutar(a);
    if (format == Format::TarGzip)
      arc.archive_read_support_filter_gzip(a);
    else if (format == Format::TarBzip2)
      arc.archive_read_support_filter_bzip2(a);
    else
      arc.archive_read_support_filter_none(a);
  }
  if (arc.archive_read_open_fd(a, fd, kBlock) != ARCHIVE_OK) return LibraryError(a);
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

Result<std::optional<Entry>> Reader::Next() {
  struct archive* a = impl_->a.get();
  struct archive_entry* e = nullptr;
  int r = arc.archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  if (r < ARCHIVE_WARN) return LibraryError(a);
  Entry out;
  const char* name = arc.archive_entry_pathname(e);
  out.name = name ? name : "";
  out.kind = KindOf(e);
  out.perm = arc.archive_entry_perm(e) & 0777;
  const char* link =
      out.kind == extractpolicy::Kind::HardLink ? arc.archive_entry_hardlink(e) : arc.archive_entry_symlink(e);
  if (link) out.link = link;
  return std::optional<Entry>(std::move(out));
}

Error Reader::CopyTo(int out, std::string_view path) {
  struct archive* a = impl_->a.get();
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  while (true) {
    int r = arc.archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return LibraryError(a);
    if (offset > written) {
      // A hole of a sparse member: left unwritten, it reads as zeros.
      if (::lseek(out, offset, SEEK_SET) < 0) return fsutil::NewPathError("seek", path, errno);
      written = offset;
    }
    ZELTRA_TRY(fsutil::WriteAll(out, std::string_view(static_cast<const char*>(buf), size), path));
    written += static_cast<la_int64_t>(size);
  }
  if (::ftruncate(out, written) != 0) return fsutil::NewPathError("truncate", path, errno);
  return {};
}

}  // namespace zeltra::unarchive
