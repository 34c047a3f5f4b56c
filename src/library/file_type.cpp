// See file_type.h.
