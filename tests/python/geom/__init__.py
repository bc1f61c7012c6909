"""Tests of kavil_geom."""
