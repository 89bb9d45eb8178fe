</main>
</div>
<footer id=footer>&copy; <% write(qnvGet('copyright-year')); %> <% write(qnvGet('brand')); %></footer>
</body></html>
