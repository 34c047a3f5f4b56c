// Metrics registry: see metrics.h.
