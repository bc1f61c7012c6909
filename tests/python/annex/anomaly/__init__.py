"""Tests of kavil_annex.anomaly."""
