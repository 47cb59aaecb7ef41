// The actions of the walk on Windows, each on the entry of an open directory
// that its listing handed out: the entry is opened relative to that
// directory, checked to be the entry listed (its file ID, for a file its last
// write and its own name, no name surrogate where a directory is needed), and
// acted on by its handle (files.cpp, copy_move.cpp).
#include "platform/platform.h"
#include "platform/tree.h"
#include "platform/windows/internal.h"
#include "platform/windows/tree_internal.h"

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {
namespace {

/// Aims e at the entry name of dir, whose own name the checks keep in dir.
void Aim(Directory& dir, const WCHAR* name, size_t length, Entry* e) {
  e->dir = dir.handle;
  e->name = name;
  e->nameLength = length;
  e->dirIdentity = dir.identity;
  e->dirName = &dir.ownName;
}

}  // namespace
}  // namespace os::detail

namespace os {

using detail::NtStatus;

Outcome ClearAttributes(Directory& dir, const Listing& listing, const Entry& entry) {
  if (dir.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  detail::Entry e;
  detail::Aim(dir, listing.Name(entry), entry.nameLength, &e);
  const NtStatus status = detail::SetAttributesChecked(e, detail::ListedOf(entry), FILE_ATTRIBUTE_NORMAL);
  return status < 0 ? detail::EntryFailed(status) : Outcome();
}

Outcome Delete(Directory& dir, const Listing& listing, const Entry& entry) {
  if (dir.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  // A directory is no file to delete (RemoveEmptied removes an emptied one).
  if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return Outcome::Failed(ERROR_ACCESS_DENIED);
  detail::Entry e;
  detail::Aim(dir, listing.Name(entry), entry.nameLength, &e);
  const NtStatus status = detail::DeleteChecked(e, detail::ListedOf(entry), false);
  return status < 0 ? detail::EntryFailed(status) : Outcome();
}

Outcome Move(Directory& from, const Listing& listing, const Entry& entry, Directory& to) {
  if (from.handle == nullptr || to.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return Outcome::Failed(ERROR_ACCESS_DENIED);
  detail::Entry source;
  detail::Entry target;
  detail::Aim(from, listing.Name(entry), entry.nameLength, &source);
  detail::Aim(to, listing.Name(entry), entry.nameLength, &target);
  NtStatus refused = detail::kStatusSuccess;
  if (!detail::MoveChecked(source, detail::ListedOf(entry), target, true, true, &refused)) {
    return refused < 0 ? detail::EntryFailed(refused) : detail::EntryFailedWithLastError();
  }
  return Outcome();
}

Outcome OpenOrMake(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out) {
  out->reset();
  if (parent.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  const WCHAR* name = listing.Name(entry);
  const size_t length = entry.nameLength;
  // What stands under the name, as the directory lists it: Wine opens the
  // target of a link to a directory, which only the listing tells apart.
  detail::Listed listed;
  bool found = detail::LookupEntry(parent.handle, name, length, &listed, nullptr);
  HANDLE handle = nullptr;
  NtStatus status = detail::kStatusSuccess;
  if (!found) {
    status = detail::OpenRelative(parent.handle, name, length, detail::kListAccess, detail::kDirOptions, &handle,
                                  detail::kFileCreate, FILE_ATTRIBUTE_NORMAL);
    // Made by another meanwhile: taken as it is found.
    if (status == detail::kStatusObjectNameCollision)
      found = detail::LookupEntry(parent.handle, name, length, &listed, nullptr);
    if (status < 0 && !found) return detail::FailedWith(status);
  }
  if (found) {
    if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && detail::IsLinkTag(listed.tag)) {
      return detail::FailedWith(detail::kStatusLinkRefused);
    }
    if (!(listed.attributes & FILE_ATTRIBUTE_DIRECTORY)) return Outcome::Failed(ERROR_DIRECTORY);
    status = detail::OpenRelative(parent.handle, name, length, detail::kListAccess, detail::kDirOptions, &handle);
    if (status < 0) return detail::FailedWith(status);
  }
  // The one made here is checked against nothing listed: a directory, no
  // link, on the volume of its parent.
  BY_HANDLE_FILE_INFORMATION checked;
  status = detail::CheckListed(handle, found ? listed : detail::Listed{}, parent.identity, true, &checked);
  if (status < 0) {
    CloseHandle(handle);
    return detail::FailedWith(status);
  }
  out->reset(new Directory);
  (*out)->handle = handle;
  (*out)->identity = detail::IdentityFrom(checked);
  if ((*out)->identity.volume == 0) (*out)->identity.volume = parent.identity.volume;
  // What a gone run left there goes back before the first move into it.
  detail::PutBackLeftIn(handle, (*out)->identity);
  return Outcome();
}

Outcome RemoveEmptied(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr walked) {
  // Only the directory walked, where the walk opened it; else the one listed.
  detail::Listed listed = detail::ListedOf(entry);
  if (walked) listed.fileId.QuadPart = static_cast<LONGLONG>(walked->identity.file);
  // No handle of the walk's keeps it from going.
  walked.reset();
  if (parent.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  detail::Entry e;
  detail::Aim(parent, listing.Name(entry), entry.nameLength, &e);
  const NtStatus status = detail::DeleteChecked(e, listed, true);
  return status < 0 ? detail::EntryFailed(status) : Outcome();
}

}  // namespace os
