# consent dialog: crs_sendbox library and its tests.
