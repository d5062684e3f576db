"""The record, live: ICM20649_Module read through OpenOCD while the core runs."""
