// See local_files.h.
