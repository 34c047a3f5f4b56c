// See cron_scheduler.h.
