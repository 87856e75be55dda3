// The run loop; filled in next.
