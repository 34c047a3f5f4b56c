// See processes.h.
