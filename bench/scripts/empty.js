// Empty job: measures start-up and shutdown cost only.
