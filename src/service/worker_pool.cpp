// See worker_pool.h.
