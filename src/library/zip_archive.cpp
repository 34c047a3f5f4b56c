// See zip_archive.h.
