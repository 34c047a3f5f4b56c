// See cron_schedule.h.
