# launch and run: crs_launch library, crashsend executable and tests.
