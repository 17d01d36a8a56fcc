"""The local relay grid: a test and demo server for the multiplexed relay connection."""
